export * from "eventemitter3@5.0.4/es2020/eventemitter3.mjs";
export { default } from "eventemitter3@5.0.4/es2020/eventemitter3.mjs";
