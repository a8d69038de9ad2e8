export * from "clsx@2.1.1/es2020/clsx.mjs";
export { default } from "clsx@2.1.1/es2020/clsx.mjs";
