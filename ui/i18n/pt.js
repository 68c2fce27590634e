// Português.
I18N_DICTS['pt'] = {
  zediz: {
    update: { available: 'A versão {ver} está disponível', open: 'Baixar', dismiss: 'Fechar' },
    picker: {
      title: 'Escolha seu avatar', sub: 'Escolha o que representa você na sala. Dá para mudar a qualquer momento.', src_window: 'Janela',
      src_camera: 'Câmera', src_image: 'Imagem', src_spout: 'Spout2', image_last: 'Imagem anterior', image_other: 'Outra imagem…',
      later: 'Depois', spout_applied: 'Mostrando o emissor Spout2 {name}',
    },
    entry: {
      tagline: 'Encontrem-se como avatares e façam lives juntos', bg_c1_title: 'Primeira cor', bg_c2_title: 'Segunda cor',
      dir_v: 'Vertical', dir_h: 'Horizontal', dir_diag_dr: 'Diagonal (para baixo à direita)', dir_diag_dl: 'Diagonal (para baixo à esquerda)',
    },
    stream: {
      btn: 'Modo live', btn_on: 'Modo live ligado', title: 'Congela o palco e deixa a tela limpa para a transmissão',
      banner: 'O palco não pode ser editado no modo live. Desligue o modo live primeiro.', release: 'Desligar',
      howto: 'O modo live está ligado: capture a visualização da live no seu programa de transmissão. Pressione “Desligar” para editar de novo.',
      help_title: 'Como funciona o modo live', fps: 'visualização {fps} fps',
    },
    header: {
      not_joined: 'Fora da sala', id_btn_title: 'Copiar o código da sala', share_title: 'Copiar o link de convite',
      leave_title: 'Sair da sala', lock_title: 'Trancar',
    },
    toast: {
      not_joined: 'Você ainda não está em uma sala', code_copied: 'Código da sala {code} copiado', url_copied: 'Link de convite copiado',
      no_camera: 'Nenhuma câmera encontrada', no_spout: 'Ainda não há emissor Spout2. Seu avatar aparece assim que um for iniciado.',
      no_clipboard_image: 'Não há imagem na área de transferência',
    },
  },
  camcut: { failed: 'O recorte do fundo falhou e foi desligado' },
  photo: { btn: 'Foto', shoot: 'Tirar foto', saved: '{name} salva', empty: 'Ainda não há nada para salvar', failed: 'Não foi possível salvar a foto' },
  entry: {
    tagline: 'Encontrem-se como avatares e façam lives juntos', name_label: 'Nome', name_ph: 'Nome de exibição (até 20)',
    title_label: 'Título', title_ph: 'Título (até 30)', bg_label: 'Fundo do cartão de nome', bg_enable: 'Usar um fundo',
    bg_grad: 'Degradê', create_btn: 'Criar uma sala', or_divider: 'ou', code_label: 'Código da sala', code_ph: 'Código de 6 caracteres',
    join_btn: 'Entrar', guide_link: 'Guia', legal_link: 'Termos', contact_link: 'Comunidade',
  },
  reconnect: { heading: 'Conexão perdida. Reconectando…', btn: 'Reconectar agora' },
  room: {
    role_guest: 'Participante', role_host: 'Anfitrião', connecting: 'Conectando…', leave: 'Sair', mode_a: 'A Compartilhado',
    mode_b: 'B Pessoal', mode_c: 'C Compartilhar tela', trim: 'Cortar', trim_confirm: 'Aplicar', trim_cancel: 'Cancelar',
  },
  guide: {
    snap: 'Encaixar na guia', hide: 'Ocultar guia', showing: 'Guia de layout', show: 'Mostrar guia',
    toast_unmatched: 'Alguns lugares ainda estão vazios; a guia mostra onde ficam', image_failed: 'Ainda sem prévia, salvo sem imagem',
  },
  roombg: {
    title: 'Fundo da sala', too_large: 'A imagem é grande demais mesmo na menor qualidade',
    toast_offered: 'Seu fundo foi oferecido à sala', video_too_large: 'O vídeo tem mais de 8 MB',
    video_too_long: 'O vídeo tem mais de 30 segundos', video_too_big: 'O vídeo é maior que 1920×1080',
    video_unreadable: 'Não foi possível ler o vídeo',
  },
  roomitem: {
    add: 'Adicionar um item', you: 'Você', full: 'Você pode colocar até {n} itens', fail_type: 'Este tipo de arquivo não pode ser usado',
    fail_size: 'O arquivo é grande demais', fail_side: 'A imagem é grande demais', fail_url: 'Não foi possível preparar a imagem',
    fail_decode: 'Não foi possível ler a imagem', need_room: 'Entre em uma sala primeiro', remove: 'Remover', reset_size: 'Tamanho original',
  },
};
