var h=Object.create;var f=Object.defineProperty;var w=Object.getOwnPropertyDescriptor;var j=Object.getOwnPropertyNames;var b=Object.getPrototypeOf,g=Object.prototype.hasOwnProperty;var q=(e,t,n)=>()=>{if(n)throw n[0];try{return e&&(t=e(e=0)),t}catch(u){throw n=[u],u}};var S=(e,t)=>()=>{try{return t||e((t={exports:{}}).exports,t),t.exports}catch(n){throw t=0,n}},D=(e,t)=>{for(var n in t)f(e,n,{get:t[n],enumerable:!0})},c=(e,t,n,u)=>{if(t&&typeof t=="object"||typeof t=="function")for(let r of j(t))!g.call(e,r)&&r!==n&&f(e,r,{get:()=>t[r],enumerable:!(u=w(t,r))||u.enumerable});return e},a=(e,t,n)=>(c(e,t,"default"),n&&c(n,t,"default")),O=(e,t,n)=>(n=e!=null?h(b(e)):{},c(t||!e||!e.__esModule?f(n,"default",{value:e,enumerable:!0}):n,e)),V=e=>c(f({},"__esModule",{value:!0}),e);var o={};D(o,{default:()=>I});import*as i from"react@19.2.0/es2020/react.mjs";import*as A from"react@19.2.0/es2020/react.mjs";var I,m=q(()=>{a(o,A);I=i.default!==void 0?i.default:i});var E=S(v=>{"use strict";var s=(m(),V(o));function L(e,t){return e===t&&(e!==0||1/e===1/t)||e!==e&&t!==t}var N=typeof Object.is=="function"?Object.is:L,_=s.useState,$=s.useEffect,k=s.useLayoutEffect,C=s.useDebugValue;function G(e,t){var n=t(),u=_({inst:{value:n,getSnapshot:t}}),r=u[0].inst,d=u[1];return k(function(){r.value=n,r.getSnapshot=t,l(r)&&d({inst:r})},[e,n,t]),$(function(){return l(r)&&d({inst:r}),e(function(){l(r)&&d({inst:r})})},[e]),C(n),n}function l(e){var t=e.getSnapshot;e=e.value;try{var n=t();return!N(e,n)}catch{return!0}}function R(e,t){return t()}var U=typeof window>"u"||typeof window.document>"u"||typeof window.document.createElement>"u"?R:G;v.useSyncExternalStore=s.useSyncExternalStore!==void 0?s.useSyncExternalStore:U});var x=S((F,y)=>{"use strict";y.exports=E()});var p=O(x()),{useSyncExternalStore:H}=p.default,J=p.default;export{J as default,H as useSyncExternalStore};
/*! Bundled license information:

use-sync-external-store/cjs/use-sync-external-store-shim.production.js:
  (**
   * @license React
   * use-sync-external-store-shim.production.js
   *
   * Copyright (c) Meta Platforms, Inc. and affiliates.
   *
   * This source code is licensed under the MIT license found in the
   * LICENSE file in the root directory of this source tree.
   *)
*/
