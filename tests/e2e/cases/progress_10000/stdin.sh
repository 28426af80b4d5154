# 10000 records; the last one ends in a line feed.
awk 'BEGIN {
  printf "name\tt1\tt2\n"
  for (i = 1; i <= 10000; i++)
    printf "r%d\t%d.0,%de0\t%d%s", i, i % 7, i % 100 + 1, i % 5, (i < 10000 ? "\n" : "\n")
}'
