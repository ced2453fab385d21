local total = 0
local i = 0
while i < 1000000 do
    total = total + i * i
    i = i + 1
end
print(total)
