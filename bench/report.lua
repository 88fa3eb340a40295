-- wrk: print the exact byte count, duration and errors of a run on one line.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT bytes=%d duration_us=%d requests=%d errors=%d\n", summary.bytes,
    summary.duration, summary.requests, e.connect + e.read + e.write + e.status + e.timeout))
end
