-- Lists the document's pictures as plain paragraphs of their addresses.
function Pandoc(doc)
  local listed = {}
  doc:walk({ Image = function(image)
    table.insert(listed, pandoc.Plain({ pandoc.Str(image.src) }))
  end })
  return pandoc.Pandoc(listed)
end
