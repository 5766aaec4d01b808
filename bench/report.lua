-- A server that serves many remotes learns which from the Host line:
-- bench/run names the origin there when it measures one.
local host = os.getenv("BENCH_HOST")
if host and host ~= "" then
  wrk.headers["Host"] = host
end

-- wrk prints sizes rounded to three digits; this hook gives bench/run the
-- exact counts, on one line it can pick out of wrk's output.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d bytes=%d duration_us=%d socket_errors=%d non2xx=%d timeouts=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.bytes, summary.duration,
    e.connect + e.read + e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
