export * from "react@19.2.0/es2020/react.mjs";
export { default } from "react@19.2.0/es2020/react.mjs";
