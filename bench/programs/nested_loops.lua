-- Two nested loops with integer arithmetic in the inner body (both operands
-- of // are positive, so it truncates like div).
local s = 0
local y = 0
while y < 3000 do
    local x = 0
    while x < 3000 do
        s = (s * 31 + x * y + (x + y) // 3) % 1000003
        x = x + 1
    end
    y = y + 1
end
print(s)
