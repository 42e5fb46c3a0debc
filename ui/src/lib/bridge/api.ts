// The two bridge operations on their own, for code that loads later on demand.
export { call, on } from './core';
