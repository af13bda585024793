-- Recursive quicksort of 200000 pseudo-random integers in a table.
local n = 200000
local c = {}
local function qsort(lo, hi)
    if lo >= hi then return end
    local p = c[(lo + hi) // 2]
    local i, j = lo, hi
    while i <= j do
        while c[i] < p do i = i + 1 end
        while c[j] > p do j = j - 1 end
        if i <= j then
            c[i], c[j] = c[j], c[i]
            i = i + 1
            j = j - 1
        end
    end
    qsort(lo, j)
    qsort(i, hi)
end
local x = 1
for k = 0, n - 1 do
    x = (x * 75 + 74) % 65537
    c[k] = x
end
qsort(0, n - 1)
local s = 0
for k = 0, n - 1 do
    s = (s + c[k] * (k % 97 + 1)) % 1000003
end
print(s)
