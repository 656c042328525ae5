// The creator canvas: one Konva stage over the stage viewport showing the mockup photo (or its
// live composite), a body per visible placement, and the handles of the current edit mode.
// It owns no document data: every change goes through the page's callbacks with a history
// gesture key, so one drag is one undo step. Sizes are screen pixels divided by the zoom.

import type Konva from "konva";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Circle, Group, Image as KonvaImage, Layer, Line, Stage, Text } from "react-konva";
import { corner_drag_kind, resize_cursor, screen_size, type CanvasView, type ViewSize } from "./canvasView";
import type { EditMode } from "./creatorEditor";
import {
  CORNER_NAMES,
  display_color,
  offset_polyline,
  placement_outline,
  pointer_angle,
  quad_centroid,
  resize_quad_along_axes,
  rotate_quad,
  rotation_handle_point,
  scale_quad_from_corner,
  snap_rotation,
  tint_color,
  translate_quad,
  warp_edge_midpoint,
  type Point,
  type Quad,
  type Size,
} from "./geometry";
import { frame_part, frame_times, on_preview_redraw } from "./compositePreview";
import { install_cpu_canvases, install_frame_end_draws } from "./konvaCanvases";
import { install_hit_tolerance } from "./konvaHitTolerance";
import { WarpEditor, type WarpEditorCallbacks } from "./WarpEditor";
import type { WarpGrid } from "./warpGrid";

/** What the canvas reads of a placement. */
export interface CanvasPlacement {
  id: string;
  targetQuad: Quad;
  warp?: WarpGrid;
  hidden?: boolean;
}

export interface CreatorCanvasCallbacks {
  select(id: string | null): void;
  /** The placement as the document has it now (a drag's steps reach the props a frame later). */
  placement?(id: string): CanvasPlacement | null;
  /** Fits and stores the quad; answers the fitted quad. */
  move(id: string, quad: Quad, gestureKey: string): Quad;
  /** Moves one corner (clamped into the document); answers the clamped point. */
  pointDrag(id: string, corner: number, x: number, y: number): Point;
  /** Opens a corner transaction; the answer rolls the document and history back exactly. */
  beginCornerGesture(): () => void;
  endGesture(): void;
  /** Double click on the empty stage. */
  fit(): void;
  /** Warp mode opened on a placement without a warp: its starter mesh. */
  applyStarterMesh(id: string): void;
  warp: WarpEditorCallbacks;
}

export interface CreatorCanvasProps {
  placements: readonly CanvasPlacement[];
  selectedId: string | null;
  mode: EditMode;
  docSize: Size;
  /** The photo as drawn: the composite preview when there is one, else the mockup image. */
  image: CanvasImageSource | null;
  /** A new number draws the image again (a preview canvas also tells its redraws itself). */
  imageVersion?: number;
  view: CanvasView;
  viewport: ViewSize;
  dropTargetId?: string | null;
  callbacks: CreatorCanvasCallbacks;
}

const ROTATE_DISTANCE = 34;
const HANDLE_HIT = 20;
// A circular arrow (white under black) with its hot spot in the middle.
const ROTATE_CURSOR = `url("data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" viewBox="0 0 20 20"><g fill="none" stroke-linecap="round"><path d="M15.5 10a5.5 5.5 0 1 1-2-4.25M13.5 2.5v3.5h-3.5" stroke="#fff" stroke-width="4"/><path d="M15.5 10a5.5 5.5 0 1 1-2-4.25M13.5 2.5v3.5h-3.5" stroke="#000" stroke-width="2"/></g></svg>',
)}") 10 10, grab`;

interface CornerDrag {
  id: string;
  index: number;
  start: Point;
  cancel: () => void;
  node: Konva.Node;
  cancelled: boolean;
}

interface RotateDrag {
  id: string;
  startQuad: Quad;
  startAngle: number;
  last: Point;
  shift: boolean;
}

interface BodyDrag {
  id: string;
  start: Quad;
}

function hitCircle(radius: number) {
  return (context: Konva.Context, shape: Konva.Shape) => {
    context.beginPath();
    context.arc(0, 0, radius, 0, Math.PI * 2);
    context.closePath();
    context.fillShape(shape);
  };
}

export function CreatorCanvas(props: CreatorCanvasProps) {
  install_hit_tolerance();
  install_cpu_canvases();
  install_frame_end_draws();
  const { placements, selectedId, mode, docSize, image, view, viewport, dropTargetId, callbacks } = props;
  const latest = useRef(props);
  latest.current = props;
  const stageRef = useRef<Konva.Stage | null>(null);
  const layerRef = useRef<Konva.Layer | null>(null);
  const corner = useRef<CornerDrag | null>(null);
  const rotate = useRef<RotateDrag | null>(null);
  const [bodyDrag, setBodyDrag] = useState<BodyDrag | null>(null);
  const bodyDragRef = useRef<BodyDrag | null>(null);
  const elements = useRef(new Map<string, { deps: unknown[]; element: ReactNode }>());
  const zoom = view.zoom;
  const px = (value: number) => screen_size(value, zoom);
  const preview = mode === "preview";
  const visible = placements.filter((p) => !p.hidden);
  const showHandles = !preview && visible.length > 0;

  const setCursor = (cursor: string) => {
    const container = stageRef.current?.container();
    if (container) container.style.cursor = cursor;
  };

  // Entering warp mode with a selection, or selecting another placement in it, gives that
  // placement its starter mesh once.
  const meshed = useRef<string | null>(null);
  const selectedPlacement = selectedId ? placements.find((p) => p.id === selectedId && !p.hidden) : undefined;
  useEffect(() => {
    if (mode !== "warp" || !selectedPlacement) {
      meshed.current = null;
      return;
    }
    if (meshed.current === selectedPlacement.id) return;
    meshed.current = selectedPlacement.id;
    if (!selectedPlacement.warp) latest.current.callbacks.applyStarterMesh(selectedPlacement.id);
  }, [mode, selectedPlacement]);

  // Under test automation: how long a pointer move takes until the layer has drawn it.
  const moveStarted = useRef<number | null>(null);
  // The earliest move the newest composite shows; moves handled after it wait for the next.
  const shownMove = useRef<number | null>(null);
  const markMove = () => {
    const times = frame_times();
    if (!times) return;
    moveStarted.current ??= performance.now();
    times.moveAt = moveStarted.current;
  };

  // The preview canvas is redrawn in place: the layer draws it again at the end of the same
  // display frame (batched draws come after the frame's work), with the drag's shapes.
  useLayoutEffect(() => {
    layerRef.current?.batchDraw();
    if (!(image instanceof HTMLCanvasElement)) return;
    return on_preview_redraw(image, () => {
      shownMove.current = moveStarted.current;
      moveStarted.current = null;
      layerRef.current?.batchDraw();
    });
  }, [image, props.imageVersion]);

  useEffect(() => {
    const layer = layerRef.current;
    if (!layer || !frame_times()) return;
    const onDraw = () => {
      frame_part("layer draws", 0);
      // Only the draw that shows the composite of the move counts.
      if (shownMove.current === null) return;
      frame_times()?.frame.push(performance.now() - shownMove.current);
      shownMove.current = null;
    };
    layer.on("draw", onDraw);
    return () => {
      layer.off("draw", onDraw);
    };
  }, []);

  const placementById = (id: string): CanvasPlacement | null =>
    latest.current.callbacks.placement?.(id) ?? latest.current.placements.find((p) => p.id === id) ?? null;

  // ---- rotation

  const applyRotation = (drag: RotateDrag) => {
    const angle = pointer_angle(drag.startQuad, drag.last.x, drag.last.y) - drag.startAngle;
    const delta = snap_rotation(drag.startQuad, angle, drag.shift);
    return latest.current.callbacks.move(drag.id, rotate_quad(drag.startQuad, delta), `rotate:${drag.id}`);
  };

  // ---- window listeners while handles are shown: Escape, Shift, pointer cancel, focus loss

  useEffect(() => {
    if (!showHandles) return;
    const cancelCorner = () => {
      const drag = corner.current;
      if (!drag || drag.cancelled) return false;
      drag.cancelled = true;
      corner.current = null;
      drag.node.stopDrag();
      drag.cancel();
      drag.node.position(drag.start);
      return true;
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        if (corner.current) {
          event.preventDefault();
          cancelCorner();
        }
        return;
      }
      if (event.key === "Shift" && rotate.current && !rotate.current.shift) {
        rotate.current.shift = true;
        applyRotation(rotate.current);
      }
    };
    const onKeyUp = (event: KeyboardEvent) => {
      if (event.key === "Shift" && rotate.current && rotate.current.shift) {
        rotate.current.shift = false;
        applyRotation(rotate.current);
      }
    };
    const onCancel = () => {
      cancelCorner();
    };
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("keyup", onKeyUp);
    window.addEventListener("pointercancel", onCancel);
    window.addEventListener("blur", onCancel);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("keyup", onKeyUp);
      window.removeEventListener("pointercancel", onCancel);
      window.removeEventListener("blur", onCancel);
    };
    // The handlers read everything through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [showHandles]);

  // ---- corner handles

  const cornerMove = (drag: CornerDrag, target: Konva.Node, shift: boolean) => {
    const placement = placementById(drag.id);
    if (!placement) return;
    const { mode: currentMode, callbacks: cb } = latest.current;
    const x = target.x();
    const y = target.y();
    if (corner_drag_kind(currentMode, shift) === "perspective") {
      target.position(cb.pointDrag(drag.id, drag.index, x, y));
      return;
    }
    const quad = placement.targetQuad;
    const next = currentMode === "resize" ? resize_quad_along_axes(quad, drag.index, x, y) : scale_quad_from_corner(quad, drag.index, x, y);
    const fitted = cb.move(drag.id, next, `corner:${drag.id}:${drag.index}`);
    target.position(fitted[drag.index]!);
  };

  const cornerHandles = (p: CanvasPlacement, color: string) =>
    p.targetQuad.map((point, index) => {
      const c = quad_centroid(p.targetQuad);
      return (
        <Circle
          key={`corner-${index}`}
          name={`placement-corner-${CORNER_NAMES[index]}`}
          x={point.x}
          y={point.y}
          radius={px(6)}
          fill="#ffffff"
          stroke={color}
          strokeWidth={px(2)}
          hitFunc={hitCircle(px(HANDLE_HIT))}
          draggable
          onMouseEnter={() => setCursor(resize_cursor(point.x - c.x, point.y - c.y))}
          onMouseLeave={() => setCursor("")}
          onDragStart={(event) => {
            const cancel = latest.current.callbacks.beginCornerGesture();
            corner.current = { id: p.id, index, start: { ...point }, cancel, node: event.target, cancelled: false };
            latest.current.callbacks.select(p.id);
          }}
          onDragMove={(event) => {
            markMove();
            const drag = corner.current;
            if (!drag || drag.node !== event.target) return;
            cornerMove(drag, event.target, event.evt.shiftKey);
          }}
          onDragEnd={(event) => {
            const drag = corner.current;
            if (!drag || drag.node !== event.target) return;
            cornerMove(drag, event.target, event.evt.shiftKey);
            corner.current = null;
            latest.current.callbacks.endGesture();
          }}
        />
      );
    });

  const rotationHandle = (p: CanvasPlacement, color: string) => {
    const handle = rotation_handle_point(p.targetQuad, px(ROTATE_DISTANCE));
    const stemStart = warp_edge_midpoint(p.targetQuad, p.warp, 0);
    return [
      <Line key="stem" name="placement-rotate-stem" points={[stemStart.x, stemStart.y, handle.x, handle.y]} stroke={color} strokeWidth={px(2)} listening={false} />,
      <Circle
        key="rotate"
        name="placement-rotate"
        x={handle.x}
        y={handle.y}
        radius={px(7)}
        fill={color}
        stroke="#ffffff"
        strokeWidth={px(2)}
        hitFunc={hitCircle(px(HANDLE_HIT))}
        draggable
        onMouseEnter={() => setCursor(ROTATE_CURSOR)}
        onMouseLeave={() => setCursor("")}
        onDragStart={(event) => {
          const pointer = { x: event.target.x(), y: event.target.y() };
          rotate.current = {
            id: p.id,
            startQuad: p.targetQuad,
            startAngle: pointer_angle(p.targetQuad, pointer.x, pointer.y),
            last: pointer,
            shift: event.evt.shiftKey,
          };
          latest.current.callbacks.select(p.id);
        }}
        onDragMove={(event) => {
          markMove();
          const drag = rotate.current;
          if (!drag) return;
          drag.last = { x: event.target.x(), y: event.target.y() };
          drag.shift = event.evt.shiftKey;
          applyRotation(drag);
        }}
        onDragEnd={(event) => {
          const drag = rotate.current;
          if (!drag) return;
          drag.last = { x: event.target.x(), y: event.target.y() };
          const quad = applyRotation(drag);
          rotate.current = null;
          event.target.position(rotation_handle_point(quad, screen_size(ROTATE_DISTANCE, latest.current.view.zoom)));
          latest.current.callbacks.endGesture();
        }}
      />,
    ];
  };

  // ---- bodies

  const bodyMove = (drag: BodyDrag, target: Konva.Node) => {
    const candidate = translate_quad(drag.start, target.x(), target.y());
    const fitted = latest.current.callbacks.move(drag.id, candidate, `move:${drag.id}`);
    target.position({ x: fitted[0].x - drag.start[0].x, y: fitted[0].y - drag.start[0].y });
  };

  const body = (p: CanvasPlacement, index: number): ReactNode => {
    const color = display_color(index);
    const selected = p.id === selectedId;
    const dragging = bodyDrag?.id === p.id ? bodyDrag : null;
    const outline = placement_outline({ targetQuad: dragging ? dragging.start : p.targetQuad, warp: p.warp });
    if (outline.length === 0) return null;
    const stroke = selected ? 3 : 2;
    const label = p.targetQuad[0];
    return (
      <Group key={`body-${p.id}`} id={`body-${p.id}`}>
        <Line name="placement-outline" points={offset_polyline(outline, px(stroke) / 2, true)} closed stroke={color} strokeWidth={px(stroke)} listening={false} />
        <Line
          name="placement-plane"
          points={outline}
          closed
          fill={tint_color(color, 0.15)}
          stroke={color}
          strokeWidth={0}
          hitStrokeWidth={px(stroke)}
          draggable
          onClick={() => latest.current.callbacks.select(p.id)}
          onTap={() => latest.current.callbacks.select(p.id)}
          onMouseEnter={() => setCursor("move")}
          onMouseLeave={() => setCursor("")}
          onDragStart={() => {
            const drag = { id: p.id, start: p.targetQuad };
            bodyDragRef.current = drag;
            setBodyDrag(drag);
            latest.current.callbacks.select(p.id);
          }}
          onDragMove={(event) => {
            markMove();
            const drag = bodyDragRef.current;
            if (drag) bodyMove(drag, event.target);
          }}
          onDragEnd={(event) => {
            const drag = bodyDragRef.current;
            if (!drag) return;
            bodyMove(drag, event.target);
            event.target.position({ x: 0, y: 0 });
            bodyDragRef.current = null;
            setBodyDrag(null);
            latest.current.callbacks.endGesture();
          }}
        />
        <Text
          name="placement-number"
          text={String(index + 1)}
          x={label.x + px(8)}
          y={label.y + px(8)}
          fontSize={px(16)}
          fontStyle="bold"
          fill={color}
          stroke="#ffffff"
          strokeWidth={px(3)}
          fillAfterStrokeEnabled
          listening={false}
        />
      </Group>
    );
  };

  // A placement's shapes are made again only when what they show changes: a drag's steps
  // re-render the dragged placement's, and React leaves the others' Konva nodes alone. Their
  // handlers read the current state through refs, so the kept ones stay right.
  const keptBefore = elements.current;
  const keptNow = new Map<string, { deps: unknown[]; element: ReactNode }>();
  elements.current = keptNow;
  const kept = (key: string, deps: unknown[], make: () => ReactNode): ReactNode => {
    const hit = keptBefore.get(key);
    const element = hit && hit.deps.length === deps.length && hit.deps.every((d, i) => Object.is(d, deps[i])) ? hit.element : make();
    keptNow.set(key, { deps, element });
    return element;
  };

  const indexed = placements.map((p, index) => ({ p, index }));
  const shown = indexed.filter(({ p }) => !p.hidden);
  const handleOrder = [...shown.filter(({ p }) => p.id !== selectedId), ...shown.filter(({ p }) => p.id === selectedId)];
  const dropTarget = dropTargetId ? placements.find((p) => p.id === dropTargetId) : undefined;
  const dropOutline = dropTarget ? placement_outline(dropTarget) : [];

  return (
    <Stage
      ref={stageRef}
      className="creator-stage"
      width={Math.max(1, viewport.width)}
      height={Math.max(1, viewport.height)}
      scaleX={zoom}
      scaleY={zoom}
      x={view.x}
      y={view.y}
      onClick={(event) => {
        if (event.target === event.target.getStage()) latest.current.callbacks.select(null);
      }}
      onTap={(event) => {
        if (event.target === event.target.getStage()) latest.current.callbacks.select(null);
      }}
      onDblClick={(event) => {
        if (event.target === event.target.getStage()) latest.current.callbacks.fit();
      }}
      onDblTap={(event) => {
        if (event.target === event.target.getStage()) latest.current.callbacks.fit();
      }}
    >
      <Layer ref={layerRef}>
        {image ? <KonvaImage name="mockup-image" image={image} x={0} y={0} width={docSize.width} height={docSize.height} listening={false} /> : null}
        {!preview
          ? shown.map(({ p, index }) => kept(`body-${p.id}`, [p, index, p.id === selectedId, bodyDrag?.id === p.id ? bodyDrag : null, zoom], () => body(p, index)))
          : null}
        {!preview
          ? handleOrder.map(({ p, index }) => {
              const warping = mode === "warp" && p.id === selectedId;
              return kept(`handles-${p.id}`, [p, index, warping, zoom, callbacks.warp], () => {
                const color = display_color(index);
                return (
                  <Group key={`handles-${p.id}`} id={`handles-${p.id}`}>
                    {warping ? (
                      <WarpEditor onMove={markMove} placementId={p.id} quad={p.targetQuad} warp={p.warp} color={color} zoom={zoom} callbacks={callbacks.warp} setCursor={setCursor} />
                    ) : (
                      rotationHandle(p, color)
                    )}
                    {cornerHandles(p, color)}
                  </Group>
                );
              });
            })
          : null}
        {dropOutline.length > 0 ? (
          <>
            <Line name="placement-drop-target-halo" points={dropOutline} closed stroke="#ffffff" strokeWidth={px(9)} listening={false} />
            <Line name="placement-drop-target" points={dropOutline} closed stroke="#292929" strokeWidth={px(4)} dash={[px(10), px(6)]} fill="#2929293d" listening={false} />
          </>
        ) : null}
      </Layer>
    </Stage>
  );
}
