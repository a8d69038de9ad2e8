var G=Object.create;var V=Object.defineProperty;var I=Object.getOwnPropertyDescriptor;var _=Object.getOwnPropertyNames;var k=Object.getPrototypeOf,x=Object.prototype.hasOwnProperty;var A=(r,e,u)=>()=>{if(u)throw u[0];try{return r&&(e=r(r=0)),e}catch(t){throw u=[t],t}};var D=(r,e)=>()=>{try{return e||r((e={exports:{}}).exports,e),e.exports}catch(u){throw e=0,u}},B=(r,e)=>{for(var u in e)V(r,u,{get:e[u],enumerable:!0})},b=(r,e,u,t)=>{if(e&&typeof e=="object"||typeof e=="function")for(let o of _(e))!x.call(r,o)&&o!==u&&V(r,o,{get:()=>e[o],enumerable:!(t=I(e,o))||t.enumerable});return r},m=(r,e,u)=>(b(r,e,"default"),u&&b(u,e,"default")),C=(r,e,u)=>(u=r!=null?G(k(r)):{},b(e||!r||!r.__esModule?V(u,"default",{value:r,enumerable:!0}):u,r)),F=r=>b(V({},"__esModule",{value:!0}),r);var l={};B(l,{default:()=>H});import*as j from"react@19.2.0/es2020/react.mjs";import*as Y from"react@19.2.0/es2020/react.mjs";var H,M=A(()=>{m(l,Y);H=j.default!==void 0?j.default:j});var N=D(O=>{"use strict";var a=(M(),F(l));function J(r,e){return r===e&&(r!==0||1/r===1/e)||r!==r&&e!==e}var K=typeof Object.is=="function"?Object.is:J,L=a.useSyncExternalStore,P=a.useRef,Q=a.useEffect,T=a.useMemo,U=a.useDebugValue;O.useSyncExternalStoreWithSelector=function(r,e,u,t,o){var i=P(null);if(i.current===null){var c={hasValue:!1,value:null};i.current=c}else c=i.current;i=T(function(){function E(f){if(!R){if(R=!0,v=f,f=t(f),o!==void 0&&c.hasValue){var n=c.value;if(o(n,f))return d=n}return d=f}if(n=d,K(v,f))return n;var z=t(f);return o!==void 0&&o(n,z)?(v=f,n):(v=f,d=z)}var R=!1,v,d,p=u===void 0?null:u;return[function(){return E(e())},p===null?void 0:function(){return E(p())}]},[e,u,t,o]);var s=L(r,i[0],i[1]);return Q(function(){c.hasValue=!0,c.value=s},[s]),U(s),s}});var w=D(($,W)=>{"use strict";W.exports=N()});var y=C(w()),{useSyncExternalStoreWithSelector:g}=y.default,q=y.default;export{q as default,g as useSyncExternalStoreWithSelector};
/*! Bundled license information:

use-sync-external-store/cjs/use-sync-external-store-with-selector.production.js:
  (**
   * @license React
   * use-sync-external-store-with-selector.production.js
   *
   * Copyright (c) Meta Platforms, Inc. and affiliates.
   *
   * This source code is licensed under the MIT license found in the
   * LICENSE file in the root directory of this source tree.
   *)
*/
