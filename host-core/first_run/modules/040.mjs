import "react@19.2.0/es2020/react.mjs";
export * from "use-sync-external-store@1.6.0/es2020/with-selector.mjs";
export { default } from "use-sync-external-store@1.6.0/es2020/with-selector.mjs";
