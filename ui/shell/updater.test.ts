import { describe, expect, it } from "vitest";
import { UpdateController, check_for_update, installed_version, update_button_text, update_display_state, type UpdaterState } from "./updater";

function harness(answers: Array<() => Promise<unknown>>) {
  let state: UpdaterState = { update: null, check: "idle", install: "idle" };
  const calls: string[] = [];
  const call = (name: string) => {
    calls.push(name);
    const next = answers.shift();
    return next ? next() : Promise.resolve(null);
  };
  const controller = new UpdateController(
    () => state,
    (next) => {
      state = { ...state, ...next };
    },
    () => check_for_update(call),
  );
  const label = () => update_button_text(update_display_state(state.check, state.install, state.update), state.install, state.update).label;
  return { controller, label, calls, get state() {
    return state;
  } };
}

describe("update prompt", () => {
  it("walks current, available, failed install and retry", async () => {
    const h = harness([
      () => Promise.resolve(null),
      () => Promise.resolve({ version: "0.2.0", date: null }),
      () => Promise.reject("download failed"),
    ]);
    await h.controller.run_check("manual");
    expect(h.label()).toBe("Up to date");
    await h.controller.run_check("interval");
    expect(h.label()).toBe("Update to v0.2.0");
    await h.controller.run_install();
    expect(h.label()).toBe("Retry update v0.2.0");
    expect(h.calls).toEqual(["plugin:updater|check", "plugin:updater|check", "plugin:updater|download_and_install"]);
  });

  it("two quick manual checks run one; a failed automatic check is only logged", async () => {
    const h = harness([() => Promise.reject("offline"), () => Promise.reject("offline")]);
    await Promise.all([h.controller.run_check("manual"), h.controller.run_check("manual")]);
    expect(h.calls).toHaveLength(1);
    expect(h.label()).toBe("Check failed");
    await h.controller.run_check("startup");
    expect(h.label()).toBe("Updates");
  });

  it("takes the shown version from the running executable", async () => {
    const asked: string[] = [];
    expect(await installed_version(async (name) => (asked.push(name), "0.1.88"))).toBe("0.1.88");
    expect(asked).toEqual(["plugin:app|version"]);
    expect(await installed_version(async () => null)).toBeNull();
  });
});
