export * from "internmap@2.0.3/es2020/internmap.mjs";
