// The failure list under the results grid: one entry per distinct message, with the files it hit.
//
// <FailureSummary results={results} splitJobId={split_render_job_id} />
// `results` are all of the run's job results (successful ones are left out here);
// `splitJobId` names a job's design and set from its designId.

import { ChevronRight, TriangleAlert } from "lucide-react";
import { useMemo } from "react";
import type { RenderJobResult } from "../services/types";
import { FAILURE_LABEL_LIMIT, failed_render_jobs, group_render_failures, type FailureGroup } from "./failureSummary";
import "./panels.css";

export interface FailureSummaryProps {
  results: readonly RenderJobResult[];
  splitJobId: (designId: string) => { design: string; set: string };
}

export function FailureSummaryList({ groups }: { groups: readonly FailureGroup[] }) {
  if (groups.length === 0) return null;
  return (
    <section className="render-failure-summary" data-testid="render-failure-summary" aria-label="Failures">
      <ul className="render-failure-groups">
        {groups.map((group) => (
          <li key={group.message} className="render-failure-group" data-testid="render-failure-group" data-count={group.count}>
            <div className="render-failure-head">
              <TriangleAlert size={16} className="render-failure-icon" aria-hidden="true" />
              <span className="render-failure-message">{group.message}</span>
              {group.count > 1 ? <span className="render-failure-count">{group.count} files</span> : null}
            </div>
            <details className="render-failure-details">
              <summary data-tooltip="Show every file this error hit">
                <ChevronRight size={14} className="render-failure-chevron" aria-hidden="true" />
                {group.count === 1 ? "Affected file" : "Affected files"}
              </summary>
              <ul className="render-failure-files">
                {group.details.map((detail, index) => (
                  <li key={index} data-tooltip={detail.full} data-testid="render-failure-file">
                    {detail.short}
                  </li>
                ))}
              </ul>
            </details>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function FailureSummary({ results, splitJobId }: FailureSummaryProps) {
  const groups = useMemo(
    () => group_render_failures(failed_render_jobs(results, splitJobId), FAILURE_LABEL_LIMIT),
    [results, splitJobId],
  );
  return <FailureSummaryList groups={groups} />;
}
