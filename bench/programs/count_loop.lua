-- A counting loop with arithmetic on two locals of the main chunk.
local i = 0
local s = 0
while i < 10000000 do
    s = (s + i * 3) % 1000003
    i = i + 1
end
print(s)
