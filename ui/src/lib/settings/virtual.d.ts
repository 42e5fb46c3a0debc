declare module 'virtual:notices-data' {
  /** The address of the package notices file. */
  const url: string;
  export default url;
}
