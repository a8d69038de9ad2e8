export * from "tiny-invariant@1.3.3/es2020/tiny-invariant.mjs";
export { default } from "tiny-invariant@1.3.3/es2020/tiny-invariant.mjs";
