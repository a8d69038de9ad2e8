export * from "immer@11.1.18/es2020/immer.mjs";
