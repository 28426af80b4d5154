# A depth piece of a megabyte of bytes that are no number, every byte
# value but tab, line feed and comma among them: the message shows only
# its first 40 bytes.
awk 'BEGIN {
  printf "h\n"
  printf "a\t1,2\n"
  printf "b\t3,4\t5,"
  for (i = 0; i < 1048576; i++) {
    c = (i * 7 + 65) % 256
    if (c == 9 || c == 10 || c == 44) c = 120
    printf "%c", c
  }
  printf "\t6,7\n"
  printf "c\t8,9\n"
}'
