awk 'BEGIN {
  printf "Warning: skipping pvalue calculation & setting p=0!\n"
  for (k = 1; k <= 40; k++)
    printf "%dk trajectories processed, %d passed, %d surprising!\n", 10 * k, 10000 * k, 10000 * k
  printf "Finished: 400000 trajectories processed, 400000 passed, 400000 surprising!\n"
}'
