export * from "react-is@19.2.8/es2020/react-is.mjs";
export { default } from "react-is@19.2.8/es2020/react-is.mjs";
