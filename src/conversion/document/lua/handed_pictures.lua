-- Keeps the pictures in `handed`, which the program defines before this with
-- KEEPS_ADDRESSES (the result keeps an address elsewhere as text) and
-- HOLDS_STYLE (the writer copies style sheets into the result); any other
-- picture becomes its description, with the warning the converter gives for
-- a resource it cannot fetch, as the reading filter does on this machine.
local function warn(src)
  io.stderr:write('[WARNING] Could not fetch resource ' .. src .. ': replacing image with description\n')
end

function Image(image)
  local src = image.src:gsub('^%./', ''):gsub('%%(%x%x)', function(hex)
    return string.char(tonumber(hex, 16))
  end)
  local scheme = image.src:match('^(%a[%w+.-]*):')
  if handed[src] or (scheme and scheme:lower() == 'data')
      or (KEEPS_ADDRESSES and scheme and #scheme > 1 and scheme:lower() ~= 'file') then
    return nil
  end
  warn(image.src)
  return image.caption
end

-- Style sheets and a cover are files the engine was not handed: the writer
-- would fail to read them.
function Meta(metadata)
  if not HOLDS_STYLE then return nil end
  local changed = false
  for _, key in ipairs({'css', 'stylesheet', 'cover-image'}) do
    if metadata[key] ~= nil then
      warn(pandoc.utils.stringify(metadata[key]))
      metadata[key] = nil
      changed = true
    end
  end
  if changed then return metadata end
end
