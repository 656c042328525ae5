import { boot } from "./boot";

boot(document.getElementById("root")!);
