export * from "es-toolkit@1.52.0/es2020/compat/omit.mjs";
export { default } from "es-toolkit@1.52.0/es2020/compat/omit.mjs";
