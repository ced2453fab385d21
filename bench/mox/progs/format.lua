local total = 0
for i = 0, 99999 do
    total = total + #string.format("%08x %-10s %d", i, "w", i)
end
print(total)
