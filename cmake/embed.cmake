# tovra_embed(TARGET SYMBOL FILE): compiles the bytes of FILE (relative to the
# source tree) into TARGET as
#   namespace tovra::embedded { extern const std::string_view SYMBOL; }
# declared in the generated header "embedded/SYMBOL.h". The source is
# regenerated whenever FILE changes, so the committed file is the only copy.
set(TOVRA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(tovra_embed target symbol file)
  set(input ${CMAKE_SOURCE_DIR}/${file})
  set(outdir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(output ${outdir}/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output} ${outdir}/${symbol}.h
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTDIR=${outdir} -DSYMBOL=${symbol} -P ${TOVRA_EMBED_SCRIPT}
    DEPENDS ${input} ${TOVRA_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()
