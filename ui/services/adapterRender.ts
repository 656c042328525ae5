import type { AdapterArea } from "./adapter";

// Rendering operations (filled in by the render runs).
export const renderArea: AdapterArea = () => ({});
