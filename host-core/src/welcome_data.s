# The welcome scene's pictures, chart document and feeding-log source, embedded byte for byte
# from host-core/welcome/ (the assembler finds them through -I).
  .section .rodata
  .balign 16
corvane_welcome_loaf:
  .incbin "pictures/loaf.jpg"
corvane_welcome_loaf_end:
  .balign 16
corvane_welcome_croissant:
  .incbin "pictures/croissant.jpg"
corvane_welcome_croissant_end:
  .balign 16
corvane_welcome_baguette:
  .incbin "pictures/baguette.jpg"
corvane_welcome_baguette_end:
  .balign 16
corvane_welcome_bagel:
  .incbin "pictures/bagel.jpg"
corvane_welcome_bagel_end:
  .balign 16
corvane_welcome_chart:
  .incbin "chart.html"
corvane_welcome_chart_end:
  .balign 16
corvane_welcome_feeding_log:
  .incbin "feeding-log.tsx"
corvane_welcome_feeding_log_end:
  .section .data.rel.ro
  .balign 8
  .globl corvane_welcome_files
# {start, size} of each, in the order above.
corvane_welcome_files:
  .quad corvane_welcome_loaf, corvane_welcome_loaf_end - corvane_welcome_loaf
  .quad corvane_welcome_croissant, corvane_welcome_croissant_end - corvane_welcome_croissant
  .quad corvane_welcome_baguette, corvane_welcome_baguette_end - corvane_welcome_baguette
  .quad corvane_welcome_bagel, corvane_welcome_bagel_end - corvane_welcome_bagel
  .quad corvane_welcome_chart, corvane_welcome_chart_end - corvane_welcome_chart
  .quad corvane_welcome_feeding_log, corvane_welcome_feeding_log_end - corvane_welcome_feeding_log
  .section .note.GNU-stack,"",@progbits
