-- A small unit-test runner: kzaunit(pattern) runs the functions named test* of every script
-- matching the pattern (in name order) and returns the number of failures.
return function(pattern)
  local files = {}
  if pattern:find("[*?]") then
    local p = io.popen("ls -1 " .. pattern .. " 2>/dev/null")
    for l in p:lines() do files[#files + 1] = l end
    p:close()
  else
    files[1] = pattern
  end
  local failures = 0
  for _, file in ipairs(files) do
    local tests = dofile(file)
    local names = {}
    for k, v in pairs(tests) do
      if type(v) == "function" and k:match("^test") then names[#names + 1] = k end
    end
    table.sort(names)
    for _, n in ipairs(names) do
      local ok, err = pcall(tests[n])
      if ok then
        print("OK " .. n)
      else
        failures = failures + 1
        print("FAIL " .. n .. ": " .. tostring(err))
      end
    end
  end
  print(string.format("kzaunit: %d failure(s)", failures))
  return failures
end
