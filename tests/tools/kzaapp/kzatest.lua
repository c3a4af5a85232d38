-- Scripted agent application for the launcher's tests. KZA_TEST_DIR names a folder with a
-- "control" file of key=value lines (method=<int>|crash|wait|error, or method@<start>=...
-- for one start only) and receives "journal" lines; "starts" counts the starts.
local M = {}
local dir = os.getenv("KZA_TEST_DIR")

local function journal(text)
  local f = assert(io.open(dir .. "/journal", "a"))
  f:write(text, "\n")
  f:close()
end

local function control()
  local c = {}
  local f = io.open(dir .. "/control", "r")
  if f then
    for line in f:lines() do
      local k, v = line:match("^([^=]+)=(.*)$")
      if k then c[k] = v end
    end
    f:close()
  end
  return c
end

local function pid()
  local f = assert(io.open("/proc/self/stat"))
  local s = f:read("*l")
  f:close()
  return s:match("^(%d+)")
end

local function count()
  local f = io.open(dir .. "/starts", "r")
  local n = f and tonumber(f:read("*l")) or 0
  if f then f:close() end
  n = n + 1
  f = assert(io.open(dir .. "/starts", "w"))
  f:write(n, "\n")
  f:close()
  return n
end

local start = 0

local function act(method)
  local c = control()
  local v = c[method .. "@" .. start] or c[method]
  journal(method .. " " .. start)
  if v == nil then return 0 end
  if v == "crash" then
    io.popen("kill -SEGV " .. pid()):close()
    while true do end
  end
  if v == "wait" then
    while true do
      local go = io.open(dir .. "/go." .. method)
      if go then go:close() break end
      -- popen, not os.execute: system() ignores SIGINT while its child runs
      io.popen("sleep 0.02"):close()
    end
    journal(method .. " released " .. start)
    return 0
  end
  if v == "error" then error("scripted failure in " .. method) end
  return tonumber(v)
end

function M.init()
  start = count()
  journal("start " .. start .. " pid " .. pid())
  for i = -9, 9 do
    if arg[i] ~= nil then journal("arg[" .. i .. "]=" .. arg[i]) end
  end
  for _, k in ipairs({"app.name", "app.background", "app.startTime", "kza.HeartbeatNow", "app.fulldump"}) do
    local v = dom:get(k)
    journal("dom " .. k .. "=" .. tostring(v) .. " " .. type(v))
  end
  if dom0 ~= dom then journal("dom0 differs") end
  local st = io.open("/proc/thread-self/status")
  if st then
    for line in st:lines() do
      local mask = line:match("^SigBlk:%s+(%x+)")
      if mask then journal("sigblk " .. start .. " " .. mask) end
    end
    st:close()
  end
  local f = io.open(dom:get("app.path.bin") .. "/installed.txt")
  if f then
    journal("installed " .. f:read("*l"))
    f:close()
  end
  return act("init")
end

function M.main() return act("main") end
function M.shutdown() return act("shutdown") end

return M
