// Filipino.
I18N_DICTS['fil'] = {
  zediz: {
    update: { available: 'Available na ang bersyon {ver}', open: 'Kunin', dismiss: 'Isara' },
    picker: {
      title: 'Piliin ang iyong avatar', sub: 'Piliin kung ano ang magpapakita sa iyo sa room. Puwede mo itong palitan anumang oras.',
      src_window: 'Window', src_camera: 'Camera', src_image: 'Larawan', src_spout: 'Spout2', image_last: 'Nakaraang larawan',
      image_other: 'Ibang larawan…', later: 'Mamaya', spout_applied: 'Ipinapakita ang Spout2 sender na {name}',
    },
    entry: {
      tagline: 'Magkita bilang mga avatar at mag-stream nang sabay', bg_c1_title: 'Unang kulay', bg_c2_title: 'Ikalawang kulay',
      dir_v: 'Patayo', dir_h: 'Pahiga', dir_diag_dr: 'Pahilis (pababa pakanan)', dir_diag_dl: 'Pahilis (pababa pakaliwa)',
    },
    stream: {
      btn: 'Stream mode', btn_on: 'Naka-on ang stream mode', title: 'I-freeze ang stage at panatilihing malinis ang canvas para sa stream',
      banner: 'Hindi mae-edit ang stage habang naka-stream mode. I-off muna ang stream mode.', release: 'I-off',
      howto: 'Naka-on ang stream mode: i-capture ang stream view sa iyong streaming app. Pindutin ang “I-off” para mag-edit ulit.',
      help_title: 'Paano gumagana ang stream mode', fps: 'view {fps} fps',
    },
    header: { not_joined: 'Wala sa room', id_btn_title: 'Kopyahin ang room code', share_title: 'Kopyahin ang invite link', leave_title: 'Umalis sa room', lock_title: 'I-lock' },
    toast: {
      not_joined: 'Wala ka pa sa isang room', code_copied: 'Nakopya ang room code na {code}', url_copied: 'Nakopya ang invite link',
      no_camera: 'Walang nakitang camera', no_spout: 'Wala pang Spout2 sender. Lalabas ang avatar mo sa sandaling may magsimula.',
      no_clipboard_image: 'Walang larawan sa clipboard',
    },
  },
  camcut: { failed: 'Nabigo ang pag-alis ng background kaya in-off ito' },
  photo: { btn: 'Litrato', shoot: 'Kumuha ng litrato', saved: 'Na-save ang {name}', empty: 'Wala pang mase-save', failed: 'Hindi ma-save ang litrato' },
  entry: {
    tagline: 'Magkita bilang mga avatar at mag-stream nang sabay', name_label: 'Pangalan', name_ph: 'Display name (hanggang 20)',
    title_label: 'Titulo', title_ph: 'Titulo (hanggang 30)', bg_label: 'Background ng name card', bg_enable: 'Gumamit ng background',
    bg_grad: 'Gradient', create_btn: 'Gumawa ng room', or_divider: 'o', code_label: 'Room code', code_ph: '6-character na code',
    join_btn: 'Sumali', guide_link: 'Gabay', legal_link: 'Mga tuntunin', contact_link: 'Komunidad',
  },
  reconnect: { heading: 'Naputol ang koneksyon. Kumokonekta ulit…', btn: 'Kumonekta ngayon' },
  room: {
    role_guest: 'Miyembro', role_host: 'Host', connecting: 'Kumokonekta…', leave: 'Umalis', mode_a: 'A Shared', mode_b: 'B Personal',
    mode_c: 'C Screen share', trim: 'I-trim', trim_confirm: 'Ilapat', trim_cancel: 'Kanselahin',
  },
  guide: {
    snap: 'Idikit sa gabay', hide: 'Itago ang gabay', showing: 'Gabay sa layout', show: 'Ipakita ang gabay',
    toast_unmatched: 'May mga puwesto pang bakante; ipinapakita ng gabay kung nasaan sila',
    image_failed: 'Wala pang preview, na-save nang walang larawan',
  },
  roombg: {
    title: 'Background ng room', too_large: 'Masyadong malaki ang larawan kahit sa pinakamababang kalidad',
    toast_offered: 'Inialok ang background mo sa room', video_too_large: 'Lampas sa 8 MB ang video',
    video_too_long: 'Lampas sa 30 segundo ang video', video_too_big: 'Mas malaki sa 1920×1080 ang video',
    video_unreadable: 'Hindi mabasa ang video',
  },
  roomitem: {
    add: 'Magdagdag ng room item', you: 'Ikaw', full: 'Hanggang {n} item ang puwede mong ilagay',
    fail_type: 'Hindi magagamit ang ganitong uri ng file', fail_size: 'Masyadong malaki ang file', fail_side: 'Masyadong malaki ang larawan',
    fail_url: 'Hindi maihanda ang larawan', fail_decode: 'Hindi mabasa ang larawan', need_room: 'Sumali muna sa isang room',
    remove: 'Alisin', reset_size: 'Orihinal na laki',
  },
};
