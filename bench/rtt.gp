# Median turn time against message size, from the timed run's rtt.dat.
#   gnuplot -e "datafile='rtt.dat'; outfile='rtt.png'" rtt.gp
if (!exists("datafile")) datafile = 'rtt.dat'
if (!exists("outfile")) outfile = 'rtt.png'
set terminal pngcairo size 900,560 font ",10" noenhanced
set output outfile
set title "Request/reply turn on loopback: median time against request (= reply) size"
set xlabel "request = reply size (bytes): 64, 1K, 16K, 32K in one piece; 40K, 70K, 100K, 200K in 4 KiB pieces"
set ylabel "median turn (microseconds)"
set logscale xy
set grid xtics ytics mxtics mytics
set key top left
set xtics ("64" 64, "1K" 1024, "16K" 16384, "32K" 32768, "" 40960, "70K" 71680, "100K" 102400, "200K" 204800)
set datafile missing "nan"
plot datafile using 1:2 with linespoints lw 2 pt 7 title "module", \
     datafile using 1:5 with linespoints lw 2 pt 6 dt 2 title "module + TCP_NODELAY (host)", \
     datafile using 1:3 with linespoints lw 2 pt 5 title "floor (raw POSIX)", \
     datafile using 1:6 with linespoints lw 1.5 pt 4 dt 4 title "floor + the module's socket buffers", \
     datafile using 1:4 with linespoints lw 2 pt 9 title "Boost.Asio buffered"
