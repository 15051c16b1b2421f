-- wrk script for scripts/compare-nginx: one request, the same every time,
-- except that a timed token is the one of the current minute, read by the
-- clock as each request is made (the request is formatted anew once a
-- second). A token is valid for its minute only, so one made in the last
-- moment of a minute may reach nginx in the next: the driver starts no run
-- that would cross a minute's turn.
--
-- wrk ... -s tests/load/compare.lua URL -- PATH [TOKENS]
--   PATH    the request target; "%s" in it stands for the minute's token
--   TOKENS  lines "YYYY-MM-DD HH:MM TOKEN", one for each minute of the run
--
-- At the end one line of JSON follows wrk's report: the requests, their
-- duration, the socket and status errors and the responses that were not
-- 200; scripts/compare-nginx fails the run on any of the last two.

local path
local tokens = {}
local lastSecond, current = -1, nil

function init(args)
    path = args[1]
    if args[2] then
        for line in io.lines(args[2]) do
            local minute, token = line:match("^(%d+%-%d+%-%d+ %d+:%d+) (%x+)$")
            if minute then tokens[minute] = token end
        end
    end
end

function request()
    local now = os.time()
    if now ~= lastSecond then
        lastSecond = now
        local token = tokens[os.date("%Y-%m-%d %H:%M", now)] or ""
        current = wrk.format("GET", (path:gsub("%%s", token)))
    end
    return current
end

refused = 0             -- per thread; done() adds them up

function response(status)
    if status ~= 200 then refused = refused + 1 end
end

local threads = {}

function setup(thread)
    threads[#threads + 1] = thread
end

function done(summary)
    local e = summary.errors
    local notOk = 0
    for _, thread in ipairs(threads) do notOk = notOk + thread:get("refused") end
    io.write(string.format('{"requests":%.0f,"duration_us":%.0f,"errors":%.0f,"refused":%.0f}\n',
        summary.requests, summary.duration,
        e.connect + e.read + e.write + e.status + e.timeout, notOk))
end
