export * from "es-toolkit@1.52.0/es2020/compat/sortBy.mjs";
export { default } from "es-toolkit@1.52.0/es2020/compat/sortBy.mjs";
