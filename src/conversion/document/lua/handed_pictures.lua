-- Keeps the pictures in `handed`, which the program defines before this; any
-- other local picture becomes its description, with the warning the converter
-- gives for a resource it cannot fetch.
function Image(image)
  local src = image.src:gsub('^%./', ''):gsub('%%(%x%x)', function(hex)
    return string.char(tonumber(hex, 16))
  end)
  if image.src:match('^%a[%w+.-]*:') or handed[src] then
    return nil
  end
  io.stderr:write('[WARNING] Could not fetch resource ' .. image.src .. ': replacing image with description\n')
  return image.caption
end
