import { cleanup, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { ZoomControl, percent_at } from "./ZoomControl";

// jsdom has no pointer events; a mouse event with a pointer id stands in.
if (typeof window.PointerEvent === "undefined") {
  class PointerEventShim extends MouseEvent {
    pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 0;
    }
  }
  (window as unknown as { PointerEvent: unknown }).PointerEvent = PointerEventShim;
}

// A web view of 1440 screen pixels: the page is 1440 / zoom pixels wide, and the slider's page
// box moves and shrinks as the zoom grows, while its place on the screen stays the same.
const SCREEN_WIDTH = 1440;
const TRACK_SCREEN = { left: 900, width: 300 };
let applied = 0.75;

function layOut(input: HTMLElement) {
  Object.defineProperty(window, "outerWidth", { configurable: true, get: () => SCREEN_WIDTH });
  Object.defineProperty(window, "innerWidth", { configurable: true, get: () => SCREEN_WIDTH / applied });
  input.getBoundingClientRect = () =>
    ({ left: TRACK_SCREEN.left / applied, width: TRACK_SCREEN.width / applied, top: 0, height: 10, right: 0, bottom: 0, x: 0, y: 0 }) as DOMRect;
}

function Host({ seen }: { seen: number[] }) {
  const [zoom, setZoom] = useState(0.75);
  return (
    <ZoomControl
      zoom={zoom}
      onChange={(next) => {
        seen.push(next);
        applied = next;
        setZoom(next);
      }}
    />
  );
}

/** The page position of a screen position at the zoom the page is laid out with. */
const pageX = (screenX: number) => screenX / applied;
const screenOf = (percent: number) => TRACK_SCREEN.left + 5 + ((percent / 100 - 0.5) / 1.5) * (TRACK_SCREEN.width - 10);

describe("the status bar's zoom slider", () => {
  afterEach(() => {
    cleanup();
    applied = 0.75;
  });

  it("a drag lands on the value under the pointer although every step changes the zoom", () => {
    const seen: number[] = [];
    const { getByLabelText } = render(<Host seen={seen} />);
    const input = getByLabelText("App zoom") as HTMLInputElement;
    layOut(input);
    fireEvent.pointerDown(input, { button: 0, pointerId: 1, clientX: pageX(screenOf(75)) });
    for (const percent of [90, 110, 130, 150]) fireEvent.pointerMove(input, { pointerId: 1, clientX: pageX(screenOf(percent)) });
    fireEvent.pointerUp(input, { pointerId: 1, clientX: pageX(screenOf(150)) });
    expect(seen.at(-1)).toBe(1.5);
    expect(input.value).toBe("150");
    // And back down: the held track still answers in screen pixels.
    fireEvent.pointerDown(input, { button: 0, pointerId: 2, clientX: pageX(screenOf(150)) });
    fireEvent.pointerMove(input, { pointerId: 2, clientX: pageX(screenOf(60)) });
    expect(seen.at(-1)).toBeCloseTo(0.6, 1);
  });

  it("maps the track's ends, less their insets, to 50 and 200 %", () => {
    const track = { left: 100, width: 210, inset: 5 };
    expect(percent_at(track, 100).percent).toBe(50);
    expect(percent_at(track, 105).percent).toBe(50);
    expect(percent_at(track, 205).percent).toBe(125);
    expect(percent_at(track, 305).percent).toBe(200);
    expect(percent_at(track, 400).percent).toBe(200);
  });
});
