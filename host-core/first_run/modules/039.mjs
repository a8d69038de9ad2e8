import "react@19.2.0/es2020/react.mjs";
import "use-sync-external-store@^1.4.0/with-selector.js?target=es2020";
export * from "react-redux@9.3.0/es2020/react-redux.mjs";
