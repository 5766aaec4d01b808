-- wrk script of bench/cluster: each request takes the next path of the list
-- in $BENCH_PATHS (one per line), so that a balancer's hash spreads the load
-- over its nodes; each thread starts at another point of the list. The
-- summary line is report.lua's ($BENCH_HERE/report.lua).
dofile(os.getenv("BENCH_HERE") .. "/report.lua")

local paths = {}
for line in io.lines(os.getenv("BENCH_PATHS")) do
  paths[#paths + 1] = line
end

local threads = 0
setup = function(thread)
  thread:set("offset", threads * 7919)
  threads = threads + 1
end

local next_path = nil
request = function()
  if next_path == nil then next_path = (offset or 0) % #paths end
  next_path = next_path % #paths + 1
  return wrk.format("GET", paths[next_path])
end
