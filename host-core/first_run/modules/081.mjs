export * from "es-toolkit@1.52.0/es2020/compat/sumBy.mjs";
export { default } from "es-toolkit@1.52.0/es2020/compat/sumBy.mjs";
