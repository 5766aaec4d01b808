-- A fixed number of requests from wrk: each of its threads stops once it has
-- had its share of answers (given after --), and the exact count comes out
-- on one line that bench/run picks out of wrk's output.
local left = 0
init = function(args) left = tonumber(args[1]) or 0 end
response = function(status, headers, body)
  left = left - 1
  if left <= 0 then wrk.thread:stop() end
end
done = function(summary, latency, requests)
  io.write(string.format("HITS requests=%d non2xx=%d\n", summary.requests, summary.errors.status))
end
