# The first-run scene's pictures, chart document and feeding-log source, embedded byte for byte
# from host-core/first_run/ (the assembler finds them through -I).
  .section .rodata
  .balign 16
corvane_first_run_loaf:
  .incbin "pictures/loaf.jpg"
corvane_first_run_loaf_end:
  .balign 16
corvane_first_run_croissant:
  .incbin "pictures/croissant.jpg"
corvane_first_run_croissant_end:
  .balign 16
corvane_first_run_baguette:
  .incbin "pictures/baguette.jpg"
corvane_first_run_baguette_end:
  .balign 16
corvane_first_run_bagel:
  .incbin "pictures/bagel.jpg"
corvane_first_run_bagel_end:
  .balign 16
corvane_first_run_chart:
  .incbin "chart.html"
corvane_first_run_chart_end:
  .balign 16
corvane_first_run_feeding_log:
  .incbin "feeding-log.tsx"
corvane_first_run_feeding_log_end:
  .section .data.rel.ro
  .balign 8
  .globl corvane_first_run_files
# {start, size} of each, in the order above.
corvane_first_run_files:
  .quad corvane_first_run_loaf, corvane_first_run_loaf_end - corvane_first_run_loaf
  .quad corvane_first_run_croissant, corvane_first_run_croissant_end - corvane_first_run_croissant
  .quad corvane_first_run_baguette, corvane_first_run_baguette_end - corvane_first_run_baguette
  .quad corvane_first_run_bagel, corvane_first_run_bagel_end - corvane_first_run_bagel
  .quad corvane_first_run_chart, corvane_first_run_chart_end - corvane_first_run_chart
  .quad corvane_first_run_feeding_log, corvane_first_run_feeding_log_end - corvane_first_run_feeding_log
  .section .note.GNU-stack,"",@progbits
