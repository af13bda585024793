-- Filling and summing a 65536-element table; every element is rewritten
-- before it is read.
local c = {}
local n = 65536
local total = 0
for pass = 0, 39 do
    local i = 0
    while i < n do
        c[i + 1] = (i * 7 + pass) % 100
        i = i + 1
    end
    i = 0
    while i < n do
        total = total + c[i + 1]
        i = i + 1
    end
end
print(total)
