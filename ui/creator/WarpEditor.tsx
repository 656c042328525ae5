// The warp editor of the selected placement: its mesh's grid lines, curved edges (click to add
// an anchor), edge anchors and Bezier handles, and pinnable inner knots, drawn through the
// placement's quad. Sizes are screen pixels divided by the zoom.

import type Konva from "konva";
import { useRef } from "react";
import { Circle, Line, Rect, Shape } from "react-konva";
import { resize_cursor, screen_size } from "./canvasView";
import {
  apply_mapping,
  document_to_unit,
  edge_outward_normal,
  offset_polyline,
  polygon_orientation,
  try_mapping,
  type Point,
  type ProjectiveMapping,
  type Quad,
} from "./geometry";
import {
  EDGE_NAMES,
  identity_warp_grid,
  is_pinned,
  sample_warp_edge,
  warp_edge_nodes,
  warp_grid_lines,
  warp_interior_nodes,
  type UnitPoint,
  type WarpGrid,
  type WarpNode,
} from "./warpGrid";

export interface WarpEditorCallbacks {
  /** Moves a node to a document point (clamped into the document); answers the clamped point. */
  nodeDrag(id: string, row: number, col: number, x: number, y: number): Point;
  addAnchor(id: string, edgeIndex: number): void;
  removeAnchor(id: string, edgeIndex: number): void;
  releaseKnot(id: string, row: number, col: number): void;
  endGesture(): void;
}

export interface WarpEditorProps {
  placementId: string;
  quad: Quad;
  warp: WarpGrid | undefined;
  color: string;
  zoom: number;
  callbacks: WarpEditorCallbacks;
  setCursor(cursor: string): void;
  /** Called at every node move (frame timing). */
  onMove?: () => void;
}

const EDGE_CLICK_GAP_MS = 400;

function flatten(points: Point[]): number[] {
  return points.flatMap((p) => [p.x, p.y]);
}

function mapped(m: ProjectiveMapping, points: UnitPoint[]): Point[] {
  return points.map((p) => apply_mapping(m, p.x, p.y));
}

/** The mesh drawn under the nodes; none when the quad cannot be mapped. */
export function WarpEditor({ placementId, quad, warp, color, zoom, callbacks, setCursor, onMove }: WarpEditorProps) {
  const lastEdgeClick = useRef<{ edge: number; time: number } | null>(null);
  const grid = warp ?? identity_warp_grid(1, 1);
  const m = try_mapping(quad);
  if (!m) return null;
  const px = (value: number) => screen_size(value, zoom);
  const lines = warp_grid_lines(grid).map((line) => ({ id: line.id, points: flatten(mapped(m, line.points)) }));
  const nodes = warp_edge_nodes(grid);
  const interior = warp_interior_nodes(grid);
  const orientation = polygon_orientation(quad.flatMap((p) => [p.x, p.y]));

  const onEdgeClick = (edge: number) => {
    const now = performance.now();
    const last = lastEdgeClick.current;
    lastEdgeClick.current = { edge, time: now };
    if (last && last.edge === edge && now - last.time < EDGE_CLICK_GAP_MS) return;
    callbacks.addAnchor(placementId, edge);
  };

  const dragHandlers = (node: WarpNode) => ({
    draggable: true,
    onDragMove: (event: Konva.KonvaEventObject<DragEvent>) => {
      onMove?.();
      const target = event.target;
      target.position(callbacks.nodeDrag(placementId, node.row, node.col, target.x(), target.y()));
    },
    onDragEnd: (event: Konva.KonvaEventObject<DragEvent>) => {
      const target = event.target;
      const p = callbacks.nodeDrag(placementId, node.row, node.col, target.x(), target.y());
      // A point the quad cannot map back puts the node back where the mesh has it.
      target.position(document_to_unit(quad, p.x, p.y) ? p : apply_mapping(m, node.point.x, node.point.y));
      callbacks.endGesture();
    },
    onMouseEnter: () => setCursor(node.kind === "interior" ? "move" : cursorFor(node)),
    onMouseLeave: () => setCursor(""),
  });

  const cursorFor = (node: WarpNode) => {
    const n = edge_outward_normal(quad, node.edgeIndex);
    return resize_cursor(n.x, n.y);
  };

  return (
    <>
      <Shape
        name="warp-grid"
        listening={false}
        opacity={0.55}
        stroke={color}
        strokeWidth={px(1.25)}
        sceneFunc={(context, shape) => {
          context.beginPath();
          for (const line of lines) {
            for (let i = 0; i + 1 < line.points.length; i += 2) {
              if (i === 0) context.moveTo(line.points[0]!, line.points[1]!);
              else context.lineTo(line.points[i]!, line.points[i + 1]!);
            }
          }
          context.strokeShape(shape);
        }}
      />
      {lines.map((line) => (
        <Line key={line.id} name={`warp-grid-${line.id}`} points={line.points} visible={false} listening={false} />
      ))}
      {EDGE_NAMES.map((edgeName, edge) => {
        const curve = flatten(mapped(m, sample_warp_edge(grid, edge)));
        return (
          <EdgeLines
            key={edgeName}
            edgeName={edgeName}
            curve={curve}
            orientation={orientation}
            color={color}
            width={px(2.5)}
            hitWidth={px(16)}
            onClick={() => onEdgeClick(edge)}
            setCursor={setCursor}
          />
        );
      })}
      {nodes
        .filter((node) => node.kind === "handle")
        .map((node) => {
          const base = apply_mapping(m, grid.points[node.baseRow * grid.cols + node.baseCol]!.x, grid.points[node.baseRow * grid.cols + node.baseCol]!.y);
          const tip = apply_mapping(m, node.point.x, node.point.y);
          return <Line key={`${node.name}-stem`} name={`${node.name}-stem`} points={[base.x, base.y, tip.x, tip.y]} stroke={color} strokeWidth={px(1)} listening={false} />;
        })}
      {nodes.map((node) => {
        const p = apply_mapping(m, node.point.x, node.point.y);
        const anchor = node.kind === "anchor";
        return (
          <Circle
            key={node.name}
            name={node.name}
            x={p.x}
            y={p.y}
            radius={px(anchor ? 6 : 4.5)}
            fill={anchor ? "#ffffff" : color}
            stroke={anchor ? color : "#ffffff"}
            strokeWidth={px(2)}
            hitFunc={(context, shape) => {
              context.beginPath();
              context.arc(0, 0, px(12), 0, Math.PI * 2);
              context.closePath();
              context.fillShape(shape);
            }}
            {...dragHandlers(node)}
            onDblClick={anchor ? () => callbacks.removeAnchor(placementId, node.edgeIndex) : undefined}
            onDblTap={anchor ? () => callbacks.removeAnchor(placementId, node.edgeIndex) : undefined}
          />
        );
      })}
      {interior.map((node) => {
        const p = apply_mapping(m, node.point.x, node.point.y);
        const pinned = is_pinned(grid, node.row, node.col);
        const side = px(11);
        return (
          <Rect
            key={node.name}
            name={node.name}
            x={p.x}
            y={p.y}
            width={side}
            height={side}
            offsetX={side / 2}
            offsetY={side / 2}
            rotation={45}
            fill={pinned ? color : "#ffffff"}
            stroke={pinned ? "#ffffff" : color}
            strokeWidth={px(2)}
            hitFunc={(context, shape) => {
              const hit = px(24);
              context.beginPath();
              context.rect(side / 2 - hit / 2, side / 2 - hit / 2, hit, hit);
              context.closePath();
              context.fillShape(shape);
            }}
            {...dragHandlers(node)}
            onDblClick={() => callbacks.releaseKnot(placementId, node.row, node.col)}
            onDblTap={() => callbacks.releaseKnot(placementId, node.row, node.col)}
          />
        );
      })}
    </>
  );
}

function EdgeLines(props: {
  edgeName: string;
  curve: number[];
  orientation: number;
  color: string;
  width: number;
  hitWidth: number;
  onClick(): void;
  setCursor(cursor: string): void;
}) {
  const { edgeName, curve, color, width, hitWidth } = props;
  return (
    <>
      <Line name={`warp-edge-${edgeName}-outline`} points={offset_polyline(curve, width / 2, false, props.orientation)} stroke={color} strokeWidth={width} listening={false} lineCap="round" lineJoin="round" />
      <Line
        name={`warp-edge-${edgeName}`}
        points={curve}
        stroke="#000000"
        opacity={0}
        strokeWidth={hitWidth}
        hitStrokeWidth={hitWidth}
        onClick={props.onClick}
        onTap={props.onClick}
        onMouseEnter={() => props.setCursor("crosshair")}
        onMouseLeave={() => props.setCursor("")}
      />
    </>
  );
}
