import "react@19.2.0/es2020/react.mjs";
import "use-sync-external-store@1.6.0/es2020/shim.mjs";
export * from "use-sync-external-store@1.6.0/es2020/shim/with-selector.mjs";
export { default } from "use-sync-external-store@1.6.0/es2020/shim/with-selector.mjs";
