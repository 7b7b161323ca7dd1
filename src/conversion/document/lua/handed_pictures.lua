-- Keeps the pictures in `handed`, which the program defines before this with
-- KEEPS_ADDRESSES (the result keeps an address elsewhere as text) and
-- HOLDS_STYLE (the writer copies style sheets into the result); any other
-- picture becomes its description, with the warning the converter gives for
-- a resource it cannot fetch, as the reading filter does on this machine.
local function warn(src)
  io.stderr:write('[WARNING] Could not fetch resource ' .. src .. ': replacing image with description\n')
end

-- Whether the engine's result may keep `address` as a picture's source.
local function kept(address)
  local name = address:gsub('^%./', ''):gsub('%%(%x%x)', function(hex)
    return string.char(tonumber(hex, 16))
  end)
  local scheme = address:match('^(%a[%w+.-]*):')
  return handed[name] or (scheme and scheme:lower() == 'data')
    or (KEEPS_ADDRESSES and scheme and #scheme > 1 and scheme:lower() ~= 'file')
end

function Image(image)
  if kept(image.src) then return nil end
  warn(image.src)
  return image.caption
end

-- Tags of raw HTML that load what they name, and the attributes that name it.
local LOADING_TAGS = {
  img = true, image = true, video = true, audio = true, source = true, track = true,
  embed = true, iframe = true, object = true, input = true, script = true, link = true,
}
local ADDRESSES = { src = true, poster = true, data = true, href = true, srcset = true }

-- Each such tag is left out when an address in it may not be kept, as the
-- reading filter leaves it out on this machine.
local function raw(element)
  if not element.format:match('html') then return nil end
  local text = element.text:gsub('<(%a[%w:-]*)([^>]*)>', function(tag, attributes)
    if not LOADING_TAGS[tag:lower():gsub('^.*:', '')] then return nil end
    for name, value in attributes:gmatch('([^%s=/>"\']+)%s*=%s*["\']?([^"\'%s>]*)') do
      local lower = name:lower()
      if ADDRESSES[lower] and (lower == 'srcset' or not kept(value)) then
        warn(value)
        return ''
      end
    end
  end)
  if text ~= element.text then
    element.text = text
    return element
  end
end

RawInline = raw
RawBlock = raw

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
