# tarvish against `ldapsearch -LLL` of the same search; driven by bench/tarvish_bench.sh
# (needs the tarvish target built).
