import "redux@^5.0.1?target=es2020";
import "immer@^11.0.0?target=es2020";
import "reselect@^5.1.0?target=es2020";
import "redux-thunk@^3.1.0?target=es2020";
export * from "@reduxjs/toolkit@2.12.0/es2020/toolkit.mjs";
