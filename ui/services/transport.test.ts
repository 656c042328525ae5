import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { encodeJsonArgs, invoke, invokeRaw, listen } from "./transport";

type FetchArgs = [string, RequestInit];

function reply(body: BodyInit | null, init: { status?: number; kind?: string } = {}): Response {
  const headers = new Headers();
  if (init.kind) headers.set("X-Reply-Kind", init.kind);
  return new Response(body, { status: init.status ?? 200, headers });
}

let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  fetchMock = vi.fn();
  vi.stubGlobal("fetch", fetchMock);
});

afterEach(() => {
  vi.unstubAllGlobals();
});

function lastCall(): FetchArgs {
  return fetchMock.mock.calls.at(-1) as FetchArgs;
}

describe("invoke", () => {
  it("posts the JSON arguments as a string body to the command's URL", async () => {
    fetchMock.mockResolvedValue(reply("true", { kind: "json" }));
    await expect(invoke("file_exists", { path: "/tmp/a b.psd" })).resolves.toBe(true);
    const [url, init] = lastCall();
    expect(url).toBe("ipc://localhost/file_exists");
    expect(init.method).toBe("POST");
    expect(new Headers(init.headers).get("Content-Type")).toBe("application/json");
    expect(typeof init.body).toBe("string");
    expect(JSON.parse(init.body as string)).toEqual({ path: "/tmp/a b.psd" });
  });

  it("sends an empty object when there are no arguments", async () => {
    fetchMock.mockResolvedValue(reply("null", { kind: "json" }));
    await invoke("read_settings");
    expect(lastCall()[1].body).toBe("{}");
  });

  it.each([
    ["a JSON object", reply('{"a":[1,2]}', { kind: "json" }), { a: [1, 2] }],
    ["JSON null", reply("null", { kind: "json" }), null],
    ["an empty JSON reply", reply("", { kind: "json" }), null],
    ["a JSON string", reply('"/tmp/out.png"', { kind: "json" }), "/tmp/out.png"],
  ])("resolves with %s", async (_name, response, expected) => {
    fetchMock.mockResolvedValue(response);
    await expect(invoke("any")).resolves.toEqual(expected);
  });

  it("resolves a raw reply with its exact bytes as an ArrayBuffer", async () => {
    const bytes = new Uint8Array([0, 255, 10, 13, 0x7b]);
    fetchMock.mockResolvedValue(reply(bytes, { kind: "raw" }));
    const result = await invoke<ArrayBuffer>("read_binary_file", { path: "/x" });
    expect(result).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(result)]).toEqual([...bytes]);
  });

  it.each([
    ["an error reply with a JSON string", reply('"Save path is required"', { status: 400, kind: "error" }), "Save path is required"],
    ["an error sentence with quotes and unicode", reply(JSON.stringify('Invalid "x" – é'), { status: 400, kind: "error" }), 'Invalid "x" – é'],
    ["an error reply that is not JSON", reply("plain failure", { status: 400, kind: "error" }), "plain failure"],
    ["a failed status without a reply kind", reply("", { status: 500 }), "Command cmd failed with status 500"],
    ["a reply kind json that is not JSON", reply("{oops", { kind: "json" }), expect.stringMatching(/^Invalid reply to command cmd: /)],
  ])("rejects with a plain string for %s", async (_name, response, expected) => {
    fetchMock.mockResolvedValue(response);
    const error = await invoke("cmd").catch((e: unknown) => e);
    expect(typeof error).toBe("string");
    expect(error).toEqual(expected);
  });

  it("rejects with a sentence naming the command when the request cannot be made", async () => {
    fetchMock.mockRejectedValue(new TypeError("Load failed"));
    await expect(invoke("nope")).rejects.toBe("Command nope could not reach the backend: Load failed");
  });

  it("rejects without sending when the arguments cannot be written as JSON", async () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const error = await invoke("cmd", { cyclic }).catch((e: unknown) => e);
    expect(error).toEqual(expect.stringMatching(/^Invalid args for command cmd: /));
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe("encodeJsonArgs", () => {
  it("writes byte arrays as JSON arrays of integers, wherever they are", () => {
    const whole = new Uint8Array([1, 2, 255]);
    const view = new Uint8Array(new Uint8Array([9, 8, 7, 6]).buffer, 1, 2);
    const text = encodeJsonArgs({ path: "/p", bytes: whole, nested: { list: [view, new ArrayBuffer(2)] } });
    expect(JSON.parse(text)).toEqual({ path: "/p", bytes: [1, 2, 255], nested: { list: [[8, 7], [0, 0]] } });
  });

  it("leaves the caller's arguments and every other value as they are", () => {
    const bytes = new Uint8Array([5]);
    const args = { list: [bytes, { b: bytes }], when: new Date(0), n: null, empty: new Uint8Array(0) };
    expect(JSON.parse(encodeJsonArgs(args))).toEqual({
      list: [[5], { b: [5] }],
      when: "1970-01-01T00:00:00.000Z",
      n: null,
      empty: [],
    });
    expect(args.list[0]).toBe(bytes);
    expect((args.list[1] as { b: unknown }).b).toBe(bytes);
  });
});

describe("invokeRaw", () => {
  async function sentBytes(): Promise<number[]> {
    const body = lastCall()[1].body;
    expect(body instanceof Blob).toBe(false);
    expect(typeof body).not.toBe("string");
    return [...new Uint8Array(await new Response(body as BodyInit).arrayBuffer())];
  }

  it.each([
    ["an ArrayBuffer", () => new Uint8Array([1, 2, 3]).buffer],
    ["a typed array view", () => new Uint8Array(new Uint8Array([0, 1, 2, 3, 4]).buffer, 1, 3)],
    ["a Blob, read into memory first", () => new Blob([new Uint8Array([1, 2, 3])])],
    ["a File, read into memory first", () => new File([new Uint8Array([1, 2, 3])], "a.psd")],
  ])("sends %s as raw bytes", async (_name, make) => {
    fetchMock.mockResolvedValue(reply('{"length":3}', { kind: "json" }));
    await expect(invokeRaw("write_rendered_file_raw", make())).resolves.toEqual({ length: 3 });
    expect(new Headers(lastCall()[1].headers).get("Content-Type")).toBe("application/octet-stream");
    expect(await sentBytes()).toEqual([1, 2, 3]);
  });

  it("rejects with the error sentence", async () => {
    fetchMock.mockResolvedValue(reply('"Raw body expected"', { status: 400, kind: "error" }));
    await expect(invokeRaw("x", new ArrayBuffer(1))).rejects.toBe("Raw body expected");
  });
});

describe("listen", () => {
  const emit = (name: string, payload: unknown) => window.__wendelarkEvent!(name, payload);

  it("delivers the backend's events by name until unlistened", () => {
    const seen: unknown[] = [];
    const other = vi.fn();
    const unlisten = listen("automation-open-settings", (e) => seen.push(e));
    const unlistenOther = listen("something-else", other);
    emit("automation-open-settings", null);
    emit("automation-open-settings", { n: 1 });
    unlisten();
    emit("automation-open-settings", { n: 2 });
    expect(seen).toEqual([
      { event: "automation-open-settings", payload: null },
      { event: "automation-open-settings", payload: { n: 1 } },
    ]);
    expect(other).not.toHaveBeenCalled();
    unlistenOther();
  });

  it("keeps delivering to the other handlers when one throws or unlistens itself", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const calls: string[] = [];
    const offA = listen("e", () => {
      calls.push("a");
      throw new Error("boom");
    });
    const offB: () => void = listen("e", () => {
      calls.push("b");
      offB();
    });
    const offC = listen("e", () => calls.push("c"));
    emit("e", 1);
    emit("e", 2);
    expect(calls).toEqual(["a", "b", "c", "a", "c"]);
    offA();
    offC();
  });

  it("treats two subscriptions of one handler separately", () => {
    const handler = vi.fn();
    const off1 = listen("dup", handler);
    const off2 = listen("dup", handler);
    emit("dup", 0);
    off1();
    emit("dup", 0);
    off2();
    emit("dup", 0);
    expect(handler).toHaveBeenCalledTimes(3);
  });
});
