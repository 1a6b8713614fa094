// The band-detection model file, embedded as read-only data. The build names the file in
// DNQ_BAND_MODEL_PATH and reassembles this file whenever the model changes.
#if defined(__APPLE__)
#define DNQ_SYMBOL(name) _##name
#else
#define DNQ_SYMBOL(name) name
#endif

#if defined(__ELF__)
    .section .rodata.dnq_band_model, "a", @progbits
#else
    .const_data
#endif

    .balign 64
    .globl DNQ_SYMBOL(dnq_band_model_start)
DNQ_SYMBOL(dnq_band_model_start):
    .incbin DNQ_BAND_MODEL_PATH
    .globl DNQ_SYMBOL(dnq_band_model_end)
DNQ_SYMBOL(dnq_band_model_end):

    .balign 8
    .globl DNQ_SYMBOL(dnq_band_model_size)
DNQ_SYMBOL(dnq_band_model_size):
    .quad DNQ_SYMBOL(dnq_band_model_end) - DNQ_SYMBOL(dnq_band_model_start)

#if defined(__ELF__)
    .type dnq_band_model_start, @object
    .type dnq_band_model_size, @object
    .size dnq_band_model_size, 8
    // No executable stack for the program that links this object.
    .section .note.GNU-stack, "", @progbits
#endif
