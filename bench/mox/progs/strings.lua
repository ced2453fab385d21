local v = {}
for i = 0, 99999 do
    v[#v + 1] = "w" .. tostring(i)
end
local j = table.concat(v, ",")
print(#j)
