local d = {}
for i = 0, 19999 do
    d["k" .. tostring(i)] = i
end
local total = 0
for i = 0, 99999 do
    total = total + d["k" .. tostring(i % 20000)]
end
print(total)
