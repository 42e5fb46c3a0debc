declare module 'virtual:notices-data' {
  const data: unknown;
  export default data;
}
