import "scheduler@^0.27.0?target=es2020";
import "react@19.2.0/es2020/react.mjs";
import "react-dom@19.2.0/es2020/react-dom.mjs";
export * from "react-dom@19.2.0/es2020/client.mjs";
export { default } from "react-dom@19.2.0/es2020/client.mjs";
