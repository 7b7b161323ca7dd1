-- Plain text, every character as typed.
function Reader(input, options)
  local text = tostring(input):gsub('\r\n?', '\n')
  local blocks = {}
  local inlines = {}
  local function flush()
    if #inlines > 0 then blocks[#blocks + 1] = pandoc.Para(inlines) end
    inlines = {}
  end
  for line in (text .. '\n'):gmatch('([^\n]*)\n') do
    if line:match('^%s*$') then
      flush()
    else
      if #inlines > 0 then inlines[#inlines + 1] = pandoc.LineBreak() end
      local first = true
      for word in line:gmatch('%S+') do
        if not first then inlines[#inlines + 1] = pandoc.Space() end
        inlines[#inlines + 1] = pandoc.Str(word)
        first = false
      end
    end
  end
  flush()
  return pandoc.Pandoc(blocks)
end
